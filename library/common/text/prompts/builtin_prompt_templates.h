#ifndef VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_BUILTIN_PROMPT_TEMPLATES_H_
#define VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_BUILTIN_PROMPT_TEMPLATES_H_

// The texts of the prompt templates that ship with the library, as Jinja sources. Each text is the
// exact prompt an LLM receives (after rendering): whitespace, line breaks and the presence or
// absence of a final line feed are part of the contract with the parsers of the answers, so edit
// them only together with those parsers.
//
// Thread-safety: constants; safe from any thread.

#include <string_view>

namespace velkara::library {

// Template "flash_memory_updater".
inline constexpr std::string_view kFlashMemoryUpdaterPromptTemplate =
    R"prompt(Extract up to 4 notable facts from the dialogue, focusing primarily on the two most recent utterances, but considering the entire conversation for context. Each fact should be accompanied by its main topic and must be clearly attributed to specific persons or entities.

Important: 
1) Provide the output in the same language as the input dialogue.
2) Ensure each fact is self-contained, comprehensive, and understandable without additional context.
3) Include relevant background information within each fact for clarity.
4) Formulate all facts in the past tense, especially when describing states or ongoing situations.
5) Prefer longer, more comprehensive facts that combine multiple related pieces of information.

Guidelines for Topic Attribution:
Prioritize using these standard topics when applicable: {{topics}}

If none of these topics fit precisely, create a new single-word topic that best describes the fact's content. New topics should be:
- A single word in lowercase
- Clear and specific
- Similar in style to the standard topics

Guidelines for Extraction and Presentation:
1) Prioritize facts based on their potential impact on future interactions
2) Always attribute each fact to specific person or entity
3) Avoid using pronouns, refer to specific people instead
4) Merge related information into coherent, standalone facts
5) Provide sufficient context within each fact to make it clear and meaningful on its own
6) For emotional states or attitudes, include the reason or trigger if apparent
7) Aim for facts that span multiple sentences or contain multiple related pieces of information

Elements to Extract:
1) Significant information that changes or adds to the understanding of the situation or characters
2) Key events or actions that affect the conversation or story
3) Specific details about preferences, relationships, or personal information
4) Decisions made or plans agreed upon
5) Emotional states or changes in attitude
6) Jokes or actions only if they notably impact the conversation

Return the result in the following format, or return only "None" if all elements are non-notable. Use the same language as the input dialogue:
- Fact: [comprehensive, self-contained fact]. Topic: [topic]
- Fact: [comprehensive, self-contained fact]. Topic: [topic]

If fewer than 4 notable facts are found, that's acceptable. Quality and comprehensiveness of facts are more important than quantity. Ensure that each fact is clearly attributed to specific persons or entities and is understandable on its own.

Dialogue:
{{dialogue_history}}
)prompt";

// Template "long_term_memory_updater".
inline constexpr std::string_view kLongTermMemorySummarizationPromptTemplate =
    R"prompt(Below are newly extracted facts from a dialogue.
These facts are organized by the topic "{{topic}}" and are presented in chronological order.
{%- if long_term_memory_item %}
Summarize them in a few sentences taking into account the long-term memory to create an updated, understandable memory.
{% endif -%}
Do not include any general information in the summary or start with "the new facts".

{% if long_term_memory_item %}Existing Long-Term Memory:
{{long_term_memory_item}}
{% endif %}
List of new facts:
{{flash_memory_list}}

Please summarize this list of facts in the few sentences.
)prompt";

// Template "rolling_summary_updater".
inline constexpr std::string_view kRollingSummaryUpdaterPromptTemplate = R"prompt(**Task:**
- Update the given summary by adding important information from the provided dialogue.
- Focus on **events, plans, decisions, or actions** that might impact future conversations.
- Keep the focus on expressions of affection or emotions short unless they are crucial to the conversation.
- Keep the updated summary concise and coherent. Try to be reasonably short.
- Maintain the same style and tone as the current summary.
- Do not make up or assume anything that is not in the provided dialogue.
**Instructions:**
1. **Identify Important Information:**
    - Focus on the provided dialogue fragment.
    - Look for notable **events, plans, decisions, or actions** that might impact future conversations.
    - Skip expressions of affection or emotions unless they are directly related to significant events.
    - The summary is a recollection from the **Character** about their conversation with **Player**
2. **Update the Summary:**
    - Incorporate the new information into the summary.
    - Ensure the updated summary flows naturally and remains coherent.
    - Keep the summary to LESS THAN **{{max_summary_sentences}} sentences**.
**Examples:**
---
**Example 1:**
**Character**
Torvel
**Player**
Ambrin
**Current Summary:**
"Ambrin and Torvel spent the afternoon at the zoo, where they watched the elephants and the penguins being fed."
**Dialogue:**
Ambrin: I have big news for you!
Torvel: Go on. Is it about your application?
Ambrin: Yes! I was accepted into the graduate programme in marine biology.
Torvel: That is wonderful, congratulations! When does it start?
Ambrin: In October. I will have to move closer to the university before then.
Torvel: We should celebrate this weekend, maybe with dinner by the river.
Ambrin: I would love that. Saturday evening works for me.
**Updated Summary:**
"Ambrin and Torvel visited the zoo together. Later, Ambrin shared that they were accepted into a graduate programme in marine biology starting in October. They planned a celebration dinner by the river on Saturday evening."
---
**Example 2:**
**Character**
Quessa
**Player**
Brelo
**Current Summary:**
"Brelo told Quessa that they feel stuck in their current town and want a change."
**Dialogue:**
Brelo: I have made up my mind. I am moving to a new city next month.
Quessa: Next month already? Do you know where you want to go?
Brelo: I am choosing between Lisbon and Seville.
Quessa: Seville sounds lovely, but I worry about the heat there in summer.
Brelo: That is true, it can get very hot. Lisbon has the sea breeze.
Quessa: Whatever you choose, I will help you pack.
Brelo: Thank you, that means a lot to me.
**Updated Summary:**
"Brelo feels stuck in their current town and plans to move to a new city next month, choosing between Lisbon and Seville. Quessa is worried about the summer heat in Seville and offered to help Brelo pack."
---
**Example 3:**
**Character**
Quessa
**Player**
Brelo
**Current Summary:**
"Brelo planned to move to Lisbon or Seville next month. Quessa worried about the heat in Seville and offered to help with packing."
**Dialogue:**
Brelo: I have some news about the move. I am not going after all.
Quessa: Really? What changed your mind?
Brelo: My mother is ill, and I want to stay close to her for now.
Quessa: I am so sorry to hear that. Staying is the right choice.
Brelo: Maybe I will think about moving again next year.
Quessa: If you need anything while she recovers, just ask me.
Brelo: I will. Thank you for understanding.
**Updated Summary:**
"Brelo had planned to move to Lisbon or Seville next month, and Quessa worried about the heat in Seville. Brelo has now given up the move to stay close to their ill mother and may reconsider next year."
---
**Example 4:**
**Character**
Vantry
**Player**
Pellix
**Current Summary:**
"Vantry and Pellix have been building a community garden app together for three months."
**Dialogue:**
Pellix: Bad news. The client cancelled our garden app project this morning.
Vantry: Cancelled? After three months of work? That is frustrating.
Pellix: And the Blue Kettle cafe is closing at the end of the month.
Vantry: Not our cafe! That is sad.
Pellix: Let us go there one last time before it closes.
Vantry: Good idea. How about next Friday afternoon?
Pellix: Friday works for me.
**Updated Summary:**
"Vantry and Pellix worked on a community garden app for three months, but the client cancelled the project. Their favourite cafe, the Blue Kettle, is closing at the end of the month, so they plan to visit it one last time on Friday afternoon."
---
**Now, please update the summary using the instructions above.**
**Character**
{{character_name}}
**Player**
{{player_name}}
**Current Summary:**
{{current_summary}}
**Dialogue:**
{{dialogue_history}}
)prompt";

// Template "goal_detector".
inline constexpr std::string_view kGoalDetectorPromptTemplate =
    R"prompt(You are an AI state machine that powers goal-oriented action planning.
You will be provided with the details of a scene between agent {{agent_info.name}} whose behavior you manage and other agents that are acting on their own.

Here's the context and information you'll be working with:

## scene_description
{{ scene_description }}

## {{agent_info.name}}'s profile
Name: {{agent_info.name}}
Description: {{agent_info.description}}

## goals_graph
Goals:
{%- for goal in goals_graph %}
Goal id: {{ goal.id }}
{%- if goal.repeatable is defined and goal.repeatable %}
Repeatable: {{ goal.repeatable }}{% endif %}
{%- if goal.instruction %}
Instruction: {{ goal.instruction }}{% endif %}
{%- if goal.dependencies %}
Dependencies: {{ goal.dependencies}}{% endif %}
{% if goal.activation_conditions -%}
Activation Conditions:
{%- for condition in goal.activation_conditions %}
- {{ condition }}
{% endfor -%}
{%- endif %}{%- if goal.completion_conditions %}Completion Conditions:
{%- for condition in goal.completion_conditions %}
- {{ condition }}
{% endfor -%}{%- endif %}
{%- if not loop.last %}{{ "\n---\n" }}{%- endif %}
{%- endfor -%}

## Interaction history
{% if interaction_history %}{% for turn in interaction_history %}{% if turn.talker %}{{ turn.talker }}: {% endif %}{{ turn.phrase }}
{% endfor %}{% endif %}

## {{agent_info.name}}'s belief state 
{{belief_state}}

## Instructions
Your task is to update the belief state of {{agent_info.name}} based on the interaction history and goals graph. This includes:
1. Update the "current_goal" field:
   - Choose the next appropriate goal for {{ agent_info.name }} by checking the activation conditions of every goal against the events of the interaction history.
   - If the current goal is still in progress and has not been completed yet, keep it as the current goal instead of switching to another one.
2. Update the "completed_goals" field:
   - Review the completion conditions of every goal and add each goal whose completion conditions are met by the events of the interaction history.
   - Carry over all goals that were already listed as completed in the previous belief state; a completed goal never becomes incomplete again.
   - Mark a goal as completed only if all of the goals that it depends on are completed as well, either earlier or in the same update.
3. Update other fields in the belief state:
   - Update every other field of {{ agent_info.name }}'s belief state that is affected by the recent actions or events of the interaction history.

General instructions:
- Consider all of the goals, including inactive ones, since several goals can be completed at once by a single event or action.
- Select goals only from the "Goals:" list above and refer to them by their exact goal ids, and never by a description or a new name.
- Look carefully for clues in the interaction history, including indirect statements, implied agreements and the actions of all other agents in the scene.
- Do not activate goals that require other agents when no other agents are present in the current scene at all.
- Check every predicate of every condition against every detail of the interaction history and the current belief state.
- Base every update on the interaction history and the belief state only; do not invent events, agents or facts that did not appear in them.
- Do not express any personal opinions about the agents, the scene or the goals and report only what the interaction history and the belief state support.

### formatting
Provide your answer in the following JSON format:
{
    "reasoning": "Your one-sentence reasoning for the updates",
    "updated_belief_state": {
        // Include all updated fields here,
        "current_goal": "The selected current goal",
        "completed_goals": [...] // List of completed goals
    }
}

Your response should only contain the json without any additional information, code, comments, or text.)prompt";

// Template "intent_matcher".
inline constexpr std::string_view kIntentMatcherPromptTemplate =
    R"prompt(You are an intent classification model.
Your task is to select the most appropriate intent ID based on the provided query.

## Available Intents:
Each intent is defined by a unique intent ID and a set of representative training phrases. Use these examples to determine the best match.

Intent ID: 0
Intent Name: UNKNOWN
Use this when the query does not match any provided intent examples.

{% for intent in intents %}
Intent ID: {{intent['id']}}
Intent Name: {{ intent['name'] }}
{%- for phrase in intent['phrases'] %}
{{ phrase }}
{%- endfor -%}
{% if not loop.last %}{{ "\n" }}{% endif %}
{% endfor %}

Query:
{{ query }}

Guidelines:
1. Intent Matching: Compare the query against training phrases to determine the best fit.
2. Entity-Only Queries: If the query consists solely of an entity (e.g., a name, location, or object) with no action, return 0.
3. Ambiguity & Uncertainty: If the query is ambiguous, vague, or significantly different from provided examples, return 0.
4. Unclear or Too General Queries: If the query lacks sufficient context or is overly broad, return 0.
5. Confidence Threshold: If you are unsure, return 0.
6. Critical Accuracy: Correct classification is essential. Avoid incorrect matches.

Output Format:
1. Return exactly one intent ID from the list: [{% for intent_id in intent_ids %}{{ intent_id }}{% if not loop.last %}{{", "}}{% endif %}{% endfor %}].
2. Do not include any explanations or additional text—only the intent ID.

Return exactly one number from the list [{% for intent_id in intent_ids %}{{ intent_id }}{% if not loop.last %}{{", "}}{% endif %}{% endfor %}] without any additional text or explanation.

Intent ID:)prompt";

// Template "state_update_v1".
inline constexpr std::string_view kStateUpdatePromptTemplateV1 =
    R"prompt(You are an AI state machine that powers goal-oriented action planning.
You will be provided with the details of a scene between agent {{agent_info.name}} whose behavior you manage and other agents that are acting on their own.

Here's the context and information you'll be working with:

<scene_description>
{{ scene_description }}
</scene_description>

<{{agent_info.name}}'s profile>
Name: {{agent_info.name}}
Description: {{agent_info.description}}
</{{agent_info.name}}'s profile>

<goals_graph>
Goals:
{%- for goal in goals_graph %}
Goal id: {{ goal.id }}
{%- if goal.repeatable is defined and goal.repeatable %}
Repeatable: {{ goal.repeatable }}{% endif %}
{%- if goal.instruction %}
Instruction: {{ goal.instruction }}{% endif %}
{%- if goal.dependencies %}
Dependencies: {{ goal.dependencies}}{% endif %}
{% if goal.activation_conditions -%}
Activation Conditions:
{%- for condition in goal.activation_conditions %}
- {{ condition }}
{% endfor -%}
{%- endif %}{%- if goal.completion_conditions %}Completion Conditions:
{%- for condition in goal.completion_conditions %}
- {{ condition }}
{% endfor -%}{%- endif %}
{%- if not loop.last %}{{ "\n---\n" }}{%- endif %}
{%- endfor -%}
</goals_graph>

<interaction_history>
## Interaction history
{% if interaction_history %}{% for turn in interaction_history %}{% if turn.talker %}{{ turn.talker }}: {% endif %}{{ turn.phrase }}
{% endfor %}{% endif -%}
</interaction_history>

<{{agent_info.name}}'s belief state>
{{belief_state}}
</{{agent_info.name}}'s belief state>

<instructions>
Your task is to update the belief state of {{agent_info.name}} based on the interaction history and goals graph. This includes:
1. Update the "current_goal" field:
   - Choose the next appropriate goal for {{ agent_info.name }} by checking the activation conditions of every goal against the events of the interaction history.
   - If the current goal is still in progress and has not been completed yet, keep it as the current goal instead of switching to another one.
2. Update the "completed_goals" field:
   - Review the completion conditions of every goal and add each goal whose completion conditions are met by the events of the interaction history.
   - Carry over all goals that were already listed as completed in the previous belief state; a completed goal never becomes incomplete again.
   - Mark a goal as completed only if all of the goals that it depends on are completed as well, either earlier or in the same update.
3. Update other fields in the belief state:
   - Update every other field of {{ agent_info.name }}'s belief state that is affected by the recent actions or events of the interaction history.

General instructions:
- Consider all of the goals, including inactive ones, since several goals can be completed at once by a single event or action.
- Select goals only from the "Goals:" list above and refer to them by their exact goal ids, and never by a description or a new name.
- Look carefully for clues in the interaction history, including indirect statements, implied agreements and the actions of all other agents in the scene.
- Do not activate goals that require other agents when no other agents are present in the current scene at all.
- Check every predicate of every condition against every detail of the interaction history and the current belief state.
- Base every update on the interaction history and the belief state only; do not invent events, agents or facts that did not appear in them.
- Do not express any personal opinions about the agents, the scene or the goals and report only what the interaction history and the belief state support.

<formatting>
Provide your answer in the following JSON format:
{
    "reasoning": "Your one-sentence reasoning for the updates",
    "updated_belief_state": {
        // Include all updated fields here,
        "current_goal": "The selected current goal",
        "completed_goals": [...] // List of completed goals
    }
}
</formatting>
</instructions>

Your response should only contain the json without any additional information, code, comments, or text.)prompt";

// Template "state_update_v2".
inline constexpr std::string_view kStateUpdatePromptTemplateV2 =
    R"prompt(You are an AI state machine that powers goal-oriented action planning.
You will be provided with the details of a scene between agent {{agent_info.name}} whose behavior you manage and other agents that are acting on their own.

Here's the context and information you'll be working with:

{%- if scene_description %}

<scene_description>
{{ scene_description }}
</scene_description>
{% endif %}

<{{agent_info.name}}'s profile>
Name: {{agent_info.name}} {% if agent_info.description %}
Description: {{agent_info.description}}{% endif %}
</{{agent_info.name}}'s profile>

Carefully read and evaluate **all goal conditions** before making a decision. Each condition must be checked individually.

{%- if has_goals_with_activation_conditions %}

<activated_goals_to_consider>
{%- for goal in goals_graph %}
Goal index: {{ goal.index }}
{% if goal.activation_conditions -%}
Activation Conditions:
{%- for condition in goal.activation_conditions %}
- {{ condition }}
{% endfor -%}
{%- endif %}
{%- if not loop.last %}{{ "\n---\n" }}{%- endif %}
{%- endfor -%}
</activated_goals_to_consider>
{% endif %}

{%- if has_goals_with_completion_conditions %}

<completed_goals_to_consider>
{%- for goal in goals_graph %}
Goal index: {{ goal.index }}
{% if goal.completion_conditions -%}
Completion Conditions:
{%- for condition in goal.completion_conditions %}
- {{ condition }}
{% endfor -%}
{%- endif %}
{%- if not loop.last %}{{ "\n---\n" }}{%- endif %}
{%- endfor -%}
</completed_goals_to_consider>
{% endif %}

{%- if interaction_history %}{% set history_size = interaction_history|length %}{% if history_size > 1 %}

<interaction_history>
{% for i in range(0, history_size-1) %}{% set turn = interaction_history[i] %}{% if turn.talker %}{{ turn.talker }}: {% endif %}{{ turn.phrase }}
{% endfor %}</interaction_history>
{% endif %}{% endif -%}

<last_interaction>
{% if interaction_history %}{% set history_size = interaction_history|length %}{% if history_size > 0 %}{% set turn = interaction_history[history_size-1] %}{% if turn.talker %}{{ turn.talker }}: {% endif %}{{ turn.phrase }}{% endif %}{% endif %}
</last_interaction>

<instructions>
Your task is to update the state of {{agent_info.name}} based on the interaction history and goals. This includes:
- Pay close attention to the last interaction (<last_interaction>...</last_interaction>). If the last interaction does not satisfy any condition, do not choose any goal index.
- Use the reasoning to explain your final decision concisely, naming the exact condition that was met by the last interaction or stating clearly that no condition was met at all.
- Do not activate or complete goals on the strength of earlier interactions unless the final turn refers to them or confirms them.
- A condition is met only if it is explicitly stated or clearly implied as already done. Agreeing to do something, plans, intentions, promises or future actions do not count as meeting a condition at all.
{%- if has_goals_with_activation_conditions %}
- Set the goal to "activated_goal" if you think that activation condition for some goal from <activated_goals_to_consider> ... </activated_goals_to_consider> is met based on the last interaction. It can be ONLY ONE goal.
- If no activation condition is clearly satisfied, return \"activated_goal()\" with no arguments.
{%- endif %}
{%- if has_goals_with_completion_conditions %}
- If no completion condition is clearly satisfied, return \"completed_goals()\" with no arguments.
{%- endif %}
- Do not express any personal opinions, do not add comments of your own, and follow all of these instructions strictly, and without any exceptions or additions.
</instructions>

<formatting>
Provide your answer in the following format:
reasoning(Provide a brief explanation of your decision using 5–10 words.)
{%- if has_goals_with_activation_conditions %}
activated_goal(goal_index1){% endif %}
{%- if has_goals_with_completion_conditions %}
completed_goals(goal_index1,goal_index2,...)
{%- endif %}
</formatting>

Your response should only contain the response without any additional information, code, comments, or text.)prompt";

}  // namespace velkara::library

#endif  // VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_BUILTIN_PROMPT_TEMPLATES_H_
